/*
 * Hands the command line to run_converter and returns its exit status.
 */
#include "apps/zel2rgb/run_zel2rgb.hpp"

int main(int argc, char** argv) {
    return zel::run_converter(argc, argv);
}
