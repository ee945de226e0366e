/*
 * Runs recorder_main, calls settings_release once it returns, and exits with recorder_main's
 * status.
 */
#include "recorder.h"

int main(int argc, char **argv) {
  int status = recorder_main(argc, argv);
  settings_release();
  return status;
}
