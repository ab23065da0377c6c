/*
 * Hands the command line to the app and exits with its result.
 */
#include "app/app.hpp"

int main(int argc, char** argv) {
    return tessalune::app::run(argc, argv);
}
