#include "apps/zeldark/run_zeldark.hpp"

int main(int argc, char** argv) {
    return zel::run_zeldark(argc, argv);
}
