/*
 * Passes the arguments on unchanged and returns the tool's exit status.
 */
#include "apps/zelflat/run_zelflat.hpp"

int main(int argc, char** argv) {
    return zel::run_zelflat(argc, argv);
}
