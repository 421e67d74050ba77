// halvoran-nftables: hides TCP ports behind sequence-number knocking.
#include "daemon/main/entry.h"

int main(int argc, char** argv) { return halvoran::run_daemon(argc, argv); }
