// A library found only through the library search folder.
extern "C" __attribute__((visibility("default"))) int KovraneLoadable_Value() { return 7; }
