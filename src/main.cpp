// The velmora program. Start-up opens the process log first, before anything else can write
// to standard error.
#include "app/process_log.h"

int main() {
  velmora::app::init_app_log();
  return 0;
}
