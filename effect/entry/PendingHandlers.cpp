// Handlers whose work has not landed yet answer success and do nothing.
#include "entry/Handlers.h"

namespace vresk {

KxErr handleRender(HostInput*, HostOutput*, ParamRecord**, World*) { return 0; }
KxErr handleSmartPreRender(HostInput*, HostOutput*, ParamRecord**, PreRenderCall*) { return 0; }
KxErr handleSmartRender(HostInput*, HostOutput*, ParamRecord**, SmartRenderCall*) { return 0; }

} // namespace vresk
