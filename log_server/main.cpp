#include "log_server/server.h"

int main() {
  runExtension();
}
