#include "app/settings.h"

namespace kelvo {

Settings settings;

}  // namespace kelvo
