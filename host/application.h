#pragma once

namespace krova {

// The application main loop: creates the application object, loads the main
// window, and runs until the last window has closed. Returns the exit status.
int applicationMain(int argc, char **argv);

} // namespace krova
