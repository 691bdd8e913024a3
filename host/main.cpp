/*
 * Ends the process with the main loop's status, running exit handlers.
 */
#include "application.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    std::exit(krova::applicationMain(argc, argv));
}
