/*
 * Hands the arguments to cli_main, which does all the work.
 */
#include "cli/program.h"

int main(int argc, char** argv) { wf::cli_main(argc, argv); }
