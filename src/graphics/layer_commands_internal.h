// Helpers the layer command handlers share (layer_commands.cpp,
// layer_filter_command.cpp).
#pragma once
#include <string>

#include "graphics/layer_commands.h"

namespace kavro::gfx {

// Resolves a name parameter with its index parameter; an empty name
// (which would name the root) reports 101295. 0 or -1 after a report.
int ResolveArgName(int code, int name_id, int index_id, std::string* path, bool* container);
// The node of a resolved path: a container when `container`, else a leaf.
LayerNode* FindNamedLayer(const std::string& path, bool container);
void RequestFrameRedraw();

// The handlers' work on arguments already fetched into vm::CurrentArgs()
// (tests fill the record themselves).
int8_t RunLayerLoad();
int8_t RunLayerFilter();
int8_t RunLayerDelete();
int8_t RunLayerInfo();

}  // namespace kavro::gfx
