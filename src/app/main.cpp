#include "app/service.h"

int main(int argc, char** argv) { return corvane::app::Main(argc, argv); }
