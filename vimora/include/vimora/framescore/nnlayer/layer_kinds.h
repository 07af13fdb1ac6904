// Registers every layer kind of the library in the layer registries, in the library's start-up
// order: all plain builders, then the compressed ones (which take over the plain type names),
// the quantized ones, the shared-memory builders and the shared-memory finders.
#pragma once

namespace vimora {

void regist_layer_kinds();

}  // namespace vimora
