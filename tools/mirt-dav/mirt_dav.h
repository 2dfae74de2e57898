#pragma once
// The `mirt-dav` command: list, fetch and store files in the configuration service's WebDAV
// areas with the client that the host configuration file describes.
//
//   mirt-dav [--config FILE] [--address URL] [--ca-cert-file FILE] [-l LEVEL] ls PATH
//   mirt-dav [options] get REMOTE [LOCALDIR]      a file or a directory tree, into LOCALDIR (.)
//   mirt-dav [options] put LOCAL REMOTE           REMOTE ending in "/" takes LOCAL's file name
//
// Exit statuses: 0 done, 1 failure (one line "mirt-dav: {message}" on stderr), 2 usage error.
// A progress bar goes to stderr when stderr is a terminal.

namespace mirt::tools {

int run_mirt_dav(int argc, char** argv);

}  // namespace mirt::tools
