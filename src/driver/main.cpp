/*
 * Passes the command line to run_converter, whose status becomes the exit status.
 */
#include "driver/run.hpp"

int main(int argc, char** argv) {
    return zel::run_converter(argc, argv);
}
