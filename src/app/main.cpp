#include "shell/gtk/run.hpp"

int main(int argc, char** argv) { return kestrova::shell::gtk::run(argc, argv); }
