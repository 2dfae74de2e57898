/*
 * Hands the arguments to `run_mirt_dav` and returns its exit status.
 */
#include "tools/mirt-dav/mirt_dav.h"

int main(int argc, char** argv) { return mirt::tools::run_mirt_dav(argc, argv); }
