// MarlowApp: the settings app's process.
#include "app.h"

int main(int argc, char** argv) { return MarlowApp::Program::Main(argc, argv); }
