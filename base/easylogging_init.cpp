// The one definition of easylogging++'s global storage for every program that links the base library.
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP
