#include "tressel.h"
