#include "platform/time_layout.h"

#include <string>

#include "platform/codec.h"

namespace {

constexpr std::string_view kLayout = "02/Jan/2006:15:04:05 -0700";
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Quotes a text as Go's time errors do: non-ASCII and control bytes as \xHH.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      size_t width = c < 0x80 ? 1 : utf8SequenceLength(s.substr(i));
      if (width == 0) width = 1;
      for (size_t j = 0; j < width; ++j) {
        const auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

Error cannotParse(std::string_view value, std::string_view valueElem, std::string_view layoutElem) {
  return Error("parsing time " + quote(value) + " as " + quote(kLayout) + ": cannot parse " +
               quote(valueElem) + " as " + quote(layoutElem));
}

Error withMessage(std::string_view value, std::string_view message) {
  return Error("parsing time " + quote(value) + std::string(message));
}

bool isDigit(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// One or two digits (exactly two when `fixed`); advances `s` past them.
bool getNumber(std::string_view& s, bool fixed, int& out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// A layout literal; a blank in it matches any run of blanks, or the end of the text.
bool skipLiteral(std::string_view& value, std::string_view literal) {
  for (char l : literal) {
    if (l == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != l) return false;
    value.remove_prefix(1);
  }
  return true;
}

bool isLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool matchMonth(std::string_view v, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char a = v[i], b = name[i];
    if (a == b) continue;
    a = static_cast<char>(a | 0x20);
    b = static_cast<char>(b | 0x20);
    if (a != b || a < 'a' || a > 'z') return false;
  }
  return true;
}

}  // namespace

Result<UnixInstant> parseCommonLogTime(const std::string_view value) {
  std::string_view v = value;
  int day = 0, month = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  int64_t year = 0;

  std::string_view hold = v;
  if (!getNumber(v, true, day)) return cannotParse(value, hold, "02");
  if (!skipLiteral(v, "/")) return cannotParse(value, v, "/");

  hold = v;
  for (int i = 0; i < 12 && month == 0; ++i) {
    if (v.size() >= 3 && matchMonth(v, kMonths[i])) month = i + 1;
  }
  if (month == 0) return cannotParse(value, hold, "Jan");
  v.remove_prefix(3);
  if (!skipLiteral(v, "/")) return cannotParse(value, v, "/");

  hold = v;
  if (v.size() < 4 || !isDigit(v, 0) || !isDigit(v, 1) || !isDigit(v, 2) || !isDigit(v, 3)) {
    return cannotParse(value, hold, "2006");
  }
  year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  v.remove_prefix(4);
  if (!skipLiteral(v, ":")) return cannotParse(value, v, ":");

  hold = v;
  if (!getNumber(v, false, hour)) return cannotParse(value, hold, "15");
  if (hour >= 24) return withMessage(value, ": hour out of range");
  if (!skipLiteral(v, ":")) return cannotParse(value, v, ":");

  hold = v;
  if (!getNumber(v, true, minute)) return cannotParse(value, hold, "04");
  if (minute >= 60) return withMessage(value, ": minute out of range");
  if (!skipLiteral(v, ":")) return cannotParse(value, v, ":");

  hold = v;
  if (!getNumber(v, true, second)) return cannotParse(value, hold, "05");
  if (second >= 60) return withMessage(value, ": second out of range");
  // A fraction after the seconds is read although the layout has none; beyond nine digits
  // the rest is dropped.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v, 1)) {
    size_t n = 1;
    while (isDigit(v, n)) ++n;
    for (size_t i = 1; i < 10; ++i) nanos = nanos * 10 + (i < n ? v[i] - '0' : 0);
    v.remove_prefix(n);
  }
  if (!skipLiteral(v, " ")) return cannotParse(value, v, " ");

  hold = v;
  if (v.size() < 5) return cannotParse(value, hold, "-0700");
  const char sign = v[0];
  std::string_view hh = v.substr(1, 2), mm = v.substr(3, 2);
  v.remove_prefix(5);
  int offHours = 0, offMinutes = 0;
  const bool digits = getNumber(hh, true, offHours) && getNumber(mm, true, offMinutes);
  if (offMinutes > 60) return withMessage(value, ": time zone offset minute out of range");
  if (offHours > 24) return withMessage(value, ": time zone offset hour out of range");
  if (!digits || (sign != '+' && sign != '-')) return cannotParse(value, hold, "-0700");
  int64_t offset = (offHours * 60 + offMinutes) * 60;
  if (sign == '-') offset = -offset;

  if (!v.empty()) return withMessage(value, ": extra text: " + quote(v));
  if (day < 1 || day > daysIn(month, year)) return withMessage(value, ": day out of range");

  UnixInstant t;
  t.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  return t;
}
