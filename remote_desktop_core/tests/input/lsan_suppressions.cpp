// libxdo 3.20160805 leaks the 72-byte keyboard description that it gets from
// XkbGetMap in every xdo_new (it frees only the client map). Not ours to fix;
// the fast unwinder's stacks end in XkbGetMap, which only libxdo calls here.
extern "C" const char* __lsan_default_suppressions() { return "leak:XkbGetMap\n"; }
