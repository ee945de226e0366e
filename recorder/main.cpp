#include "recorder.h"

int main(int argc, char **argv) { return recorder_main(argc, argv); }
