// bmutool: the desktop service and monitoring tool.

#include "app/startup.h"

int main(int argc, char *argv[])
{
    return runBmutool(argc, argv);
}
