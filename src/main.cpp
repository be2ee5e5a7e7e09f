#include "cli/main.h"

int main(int argc, char** argv) { return zv::cli::Main(argc, argv); }
