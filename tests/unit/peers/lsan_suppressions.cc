// The gRPC runtime's DNS resolver (c-ares) keeps a few bytes for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcares.so\n";
}
