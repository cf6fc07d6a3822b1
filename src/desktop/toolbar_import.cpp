// The import button and its progress pill live here; until they arrive the slot stays empty.
#include "desktop/toolbar.h"

namespace brisolt::desktop::toolbar {

float import_slot(App& /*a*/, const ImRect& /*slot*/) { return 0; }

}  // namespace brisolt::desktop::toolbar
