#pragma once
// Start-up (reads the settings, wires the stages together), the Extensions API event loop
// and the shutdown path.

// Runs the extension from start to exit; never returns (the process ends deliberately
// with the status the path calls for, without running static destructors).
[[noreturn]] void runExtension();
