/*
 * Hands the process arguments to mirtpxeconfd_main() and returns its exit status.
 */
#include "daemon/init.h"

int main(int argc, char** argv) { return mirt::daemon::mirtpxeconfd_main(argc, argv); }
