// The vastolin executable: everything happens in the dispatcher.
#include "cmd/dispatch.h"

int main(int argc, char** argv) { return vastolin::cmd::runMain(argc, argv); }
