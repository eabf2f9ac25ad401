// Windows program entry: the service host over the real Service Control Manager.
#pragma once

int ServiceHostEntry(int argc, char** argv);
