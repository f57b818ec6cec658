// Leaks of the desktop libraries that the window pulls in, kept for the life
// of the process (font configuration, the accessibility bus, JavaScriptCore's
// thread data). Full stacks, so the matches stay on the libraries' frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:atk_bridge_adaptor_init\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}
