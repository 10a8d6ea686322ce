#include "app/cli/entry.h"

int main(int argc, char** argv) { return marlin::RunMain(argc, argv); }
