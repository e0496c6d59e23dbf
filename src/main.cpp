/*
 * Process entry point; the server's result becomes the exit status.
 */
#include "app/startup.h"

int main(int argc, char* argv[]) { return varnodel::runServer(argc, argv); }
