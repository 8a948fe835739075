// The velmora program: the desktop shell and the start-up that runs on it.
#include "app/startup.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  static velmora::shell::GtkShell shell(velmora::shell::parse_shell_options(argc, argv));
  velmora::app::run(shell);
}
