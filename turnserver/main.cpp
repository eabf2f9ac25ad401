/*
 * Prepares signals before running the server, whose result becomes the exit status.
 */
#include "App.h"

int main()
{
    qturn::prepareSignals();
    return qturn::runServer();
}
