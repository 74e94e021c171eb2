#pragma once

namespace md::app {

// Runs the service: flags, configuration, logger, version line, profiling listener, App.
int Main(int argc, char** argv);

}  // namespace md::app
