#include "log.hpp"
int main() { ostrivo::log::init(); ostrivo::log::info(ostrivo::log::target::server, "Ostrivo Server v0.1.0"); }
