#pragma once
// Masking of credentials in what goes to the log: the one list of credential-bearing header
// names and the one masker, used by the debug lines and the error lines alike. Pure functions.

#include <string_view>

#include "platform/json_reader.h"

// What a masked value is replaced with.
inline constexpr const char* kMaskedValue = "***";

// Header names whose values the log never shows (any letter case).
bool isCredentialHeader(std::string_view name);

// Replaces the value of every credential header member of the object `headers`; anything
// else is left alone. True when a value was replaced.
bool maskCredentialHeaders(JsonValue& headers);

// Member names, at any depth of a logged value, whose values carry credentials: the credential
// headers, and any name that speaks of a key, token, secret, password, cookie, credential or
// authorization whatever its letter case, hyphens and underscores (requestContext.identity.apiKey,
// X-Api-Key under multiValueHeaders, cookies, ...).
bool isCredentialName(std::string_view name);

// Replaces the value of every credential-bearing member (isCredentialName), at any depth, with
// kMaskedValue; true when anything was masked. The masker of every log line that shows captured data.
bool maskCredentials(JsonValue& value);
