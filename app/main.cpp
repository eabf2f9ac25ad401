#include "core/Startup.h"

int main(int argc, char** argv)
{
    executeMain(argc, argv);
    return 0;
}
