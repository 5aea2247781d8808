// Image filters of LAYER_FILTER: the pixel operations of PasteLayer (colour,
// geometry, blurs, scatter, alpha), ResizeLayer, RotateLayer and the
// layer-to-layer operations (draw, mix, difference, common, trim, copy).
//
// The pixel functions work on plain buffers (B, G, R, A bytes, stride
// width * 4) so that tests and benchmarks call them directly; the layer
// functions allocate the work buffer, run them and install the result.
// Heavy rows run as banded pixel jobs, and their SIMD rows give the scalar
// rows' bytes, so no result depends on the worker count or the processor.
#pragma once
#include <cstdint>
#include <span>

#include "graphics/layers.h"

namespace kavro::gfx {

struct IRect {
  int32_t left = 0, top = 0, right = -1, bottom = -1;  // inclusive
  int32_t width() const { return right - left + 1; }
  int32_t height() const { return bottom - top + 1; }
  bool empty() const { return right < left || bottom < top; }
};

struct FilterParams {
  int64_t value = 0;       // r, level L, threshold T, tone, fill value, amplitude or angle
  int32_t fill_type = 0;   // code 24: 1 colour, 2 alpha, 3 32-bit word
  int64_t start = 0, end = 0;  // code 27: ramp ends (image x)
  int64_t phase = 0;       // codes 21..23
  uint32_t seed = 0;       // code 10: the call's random draw
};

// Codes PasteLayer knows.
bool FilterCodeKnown(int code);
// Codes whose work buffer has the whole source image's size (19, 24..26).
bool FilterKeepsWholeImage(int code);
// Codes that change a layer in place when source and destination are one (19, 24..27).
bool FilterWorksInPlace(int code);

// Runs code over rect of the source (already clipped to it). dst is a
// rect-sized buffer, or for whole-image codes a buffer of the source's size
// that already holds the source's pixels (then only rect changes). Returns
// the has-alpha flag the result should carry (codes 24 and 27 set it), or
// -1 for an unknown code.
int FilterPixels(int code, const uint8_t* src, int32_t src_w, int32_t src_h, IRect rect, bool has_alpha,
                 uint8_t* dst, const FilterParams& p);

// Codes 19, 24 and 27 on an image in place over rect; returns the has-alpha
// flag of the result.
int ApplyInPlaceFilter(int code, uint8_t* px, int32_t w, int32_t h, IRect rect, bool has_alpha, const FilterParams& p);

// The kernel of the soft shadow and weighted blur: 2r + 1 taps from -r.
void SoftShadowKernel(int32_t r, int32_t* weights);

// ---- ResizeLayer ----
struct ResizeRequest {
  int64_t sx100 = 0, sy100 = 0, sw100 = 0, sh100 = 0;  // source rectangle in hundredths
  int64_t tw = 0, th = 0;  // target size: pixels; hundredths for kinds 21 and 41
  int kind = 10;           // 10, 21, 31, 41, 51
  bool in_place = false;
  bool sharp = false;      // kind 21: the contrast table of the sharp drawing setting
};
// Target size in pixels of a request (hundredths divided for 21 and 41).
void ResizeTargetSize(const ResizeRequest& r, int64_t* w, int64_t* h);
bool ResizeKindKnown(int kind);
// Resamples into dst (dw x dh pixels, the target size). The bilinear kinds
// read one pixel past a row's last (AllocImage buffers have it). 0, or -1
// for an unknown kind.
int ResizePixels(const uint8_t* src, int32_t src_w, int32_t src_h, const ResizeRequest& r, uint8_t* dst,
                 int32_t dw, int32_t dh);

// ---- RotateLayer ----
// Rotates the whole image by angle degrees about (w / 2, h / 2), nearest
// source pixel, everything outside the source filled with fill_byte.
void RotatePixels(const uint8_t* src, int32_t w, int32_t h, int64_t angle, uint8_t fill_byte, uint8_t* dst);

// ---- layer operations (0, or -1 after a report) ----
int PasteLayer(int code, LayerNode* dest, LayerNode* source, IRect rect, const FilterParams& p);
int ResizeLayer(LayerNode* dest, LayerNode* source, const ResizeRequest& r);
int RotateLayer(LayerNode* dest, LayerNode* source, int64_t angle, uint8_t fill_byte);
// draw into (fade false) / draw into with destination fade, source at (x, y).
int DrawLayerInto(LayerNode* dest, LayerNode* source, int64_t x, int64_t y, bool fade);
// dest at (x, y) receives the mix of a and b (both from their (0, 0)).
int MixLayers(LayerNode* dest, LayerNode* a, LayerNode* b, int64_t x, int64_t y, int64_t level);
// difference (keep_equal false) / common (true), source at (x, y).
int CompareLayers(LayerNode* dest, LayerNode* source, int64_t x, int64_t y, bool keep_equal);
// Cuts source to the box of the pixels whose alpha is above threshold; edge
// bits 1 left, 2 top, 4 right, 8 bottom let that edge move in.
int TrimLayer(LayerNode* dest, LayerNode* source, int64_t threshold, int64_t edges);
// The trim rectangle of an image (empty when no alpha is above threshold).
IRect TrimRect(const uint8_t* px, int32_t w, int32_t h, int64_t threshold, int64_t edges);
// Copy codes 8 (with the node's properties) and 9.
int CopyLayer(LayerNode* dest, LayerNode* source, IRect rect, bool with_properties);
// The CPU capture: dest receives a window-sized image with the source drawn
// at its position.
int CaptureLayerCpu(LayerNode* dest, LayerNode* source);

// ---- the SIMD rows ----
// One row of a filter; fields are used as each kind's comment says.
struct FilterRow {
  uint8_t* dst = nullptr;
  const uint8_t* src = nullptr;
  const uint8_t* src2 = nullptr;
  int32_t* sums = nullptr;         // box sums, 4 per pixel
  const int32_t* table = nullptr;  // positions or weights
  const uint8_t* const* rows = nullptr;  // weighted rows: the source row of each tap
  int32_t count = 0;               // pixels
  int32_t a = 0, b = 0;            // parameters
  int64_t x16 = 0, y16 = 0;        // rotation: source position of the row's first pixel (16.16)
  int64_t dx16 = 0, dy16 = 0;      // rotation: step per pixel
  int32_t src_w = 0, src_h = 0;    // rotation: source size
};
using FilterRowFn = void (*)(const FilterRow& row);

enum FilterRowKind : int {
  kRowBrightness = 0,  // dst = src colours + a, limited; alpha copied
  kRowNegative,        // colours 255 - c
  kRowThreshold,       // b + g + r >= 3a: white, else black; alpha kept
  kRowSepia,
  kRowBoxSlide,        // sums += src - src2 (src2 may be null), 4 lanes per pixel
  kRowBoxDivide,       // dst = sums / a, 4 channels
  kRowBilinear,        // table: 2 ints per output pixel (x256 position); src, src2 the two rows; a = fy
  kRowRotate,          // nearest: position x16/y16 stepped by dx16/dy16; outside: fill byte b
  kRowWeightsV,        // dst bytes = limit(sum of table[k] * rows[k] over b taps, / (a + 1)), count pixels
  kFilterRowCount
};
extern FilterRowFn FilterRows[kFilterRowCount];

struct FilterImpl {
  uint8_t isa;  // Isa of blend.h
  FilterRowFn fn;
  const char* name;
};
struct FilterChain {
  const char* name;
  std::span<const FilterImpl> rows;
};
std::span<const FilterChain> AllFilterChains();
// Fills FilterRows from the chains as SelectPixelKernels allows.
void SelectFilterRows();

}  // namespace kavro::gfx
