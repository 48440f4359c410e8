// Test shared library that is not an event plug-in: it has no entry point.
extern "C" int not_an_event_plugin(void) {
    return 0;
}
