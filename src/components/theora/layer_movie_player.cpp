#include "components/theora/layer_movie_player.h"

#include <ogg/ogg.h>
#include <theora/theoradec.h>

#include <algorithm>
#include <cstring>

#include "components/theora/yuv_convert.h"

namespace kavro::components {
namespace {

constexpr size_t kFeedChunk = 65536;
constexpr uint32_t kMaxSide = 8192;  // larger pictures are refused, not allocated

// Pages of an in-memory Ogg image, fed to libogg in chunks.
struct PageReader {
  ogg_sync_state sync;
  const std::vector<uint8_t>* image;
  size_t fed = 0;
  explicit PageReader(const std::vector<uint8_t>& img) : image(&img) { ogg_sync_init(&sync); }
  ~PageReader() { ogg_sync_clear(&sync); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;
  bool Next(ogg_page* page) {
    for (;;) {
      int r = ogg_sync_pageout(&sync, page);
      if (r == 1) return true;
      if (r < 0) continue;  // skipped damaged bytes
      if (fed >= image->size()) return false;
      size_t n = std::min(kFeedChunk, image->size() - fed);
      char* buf = ogg_sync_buffer(&sync, static_cast<long>(n));
      if (!buf) return false;
      std::memcpy(buf, image->data() + fed, n);
      ogg_sync_wrote(&sync, static_cast<long>(n));
      fed += n;
    }
  }
};

}  // namespace

struct LayerMoviePlayer::Decoder {
  explicit Decoder(const std::vector<uint8_t>& image) : pages(image) {
    th_info_init(&info);
    th_comment_init(&comment);
  }
  ~Decoder() {
    if (dec) th_decode_free(dec);
    if (setup) th_setup_free(setup);
    if (have_stream) ogg_stream_clear(&stream);
    th_comment_clear(&comment);
    th_info_clear(&info);
  }
  PageReader pages;
  ogg_stream_state stream{};
  bool have_stream = false;
  int serial = 0;
  th_info info;
  th_comment comment;
  th_setup_info* setup = nullptr;
  th_dec_ctx* dec = nullptr;
  bool pending = false;  // `first` is the first data packet, not yet decoded
  ogg_packet first{};
  bool NextPacket(ogg_packet* op);
};

LayerMoviePlayer::LayerMoviePlayer() = default;
LayerMoviePlayer::~LayerMoviePlayer() = default;

bool LayerMoviePlayer::Load(std::vector<uint8_t> image) {
  d_.reset();
  total_frames_ = 0;
  current_frame_ = -1;
  width_ = height_ = 0;
  frame_.clear();
  image_ = std::move(image);
  auto d = std::make_unique<Decoder>(image_);

  // Find the Theora stream among the first pages and read its three headers;
  // th_decode_headerin returns 0 at the first data packet.
  ogg_page page;
  ogg_packet op;
  int headers = 0;
  bool data_seen = false;
  while (!data_seen && d->pages.Next(&page)) {
    if (!d->have_stream) {
      if (!ogg_page_bos(&page)) continue;
      d->serial = ogg_page_serialno(&page);
      ogg_stream_init(&d->stream, d->serial);
      d->have_stream = true;
      ogg_stream_pagein(&d->stream, &page);
      if (ogg_stream_packetpeek(&d->stream, &op) != 1 || th_decode_headerin(&d->info, &d->comment, &d->setup, &op) <= 0) {
        // Another codec's stream (Vorbis sound): try the next one.
        ogg_stream_clear(&d->stream);
        d->have_stream = false;
        th_info_clear(&d->info);
        th_info_init(&d->info);
        th_comment_clear(&d->comment);
        th_comment_init(&d->comment);
        if (d->setup) { th_setup_free(d->setup); d->setup = nullptr; }
        continue;
      }
      ogg_stream_packetout(&d->stream, &op);
      headers = 1;
    } else if (ogg_page_serialno(&page) == d->serial) {
      ogg_stream_pagein(&d->stream, &page);
    } else {
      continue;
    }
    for (;;) {
      int r = ogg_stream_packetpeek(&d->stream, &op);
      if (r == 0) break;
      if (r < 0) { ogg_stream_packetout(&d->stream, &op); continue; }
      int h = th_decode_headerin(&d->info, &d->comment, &d->setup, &op);
      if (h > 0) { ogg_stream_packetout(&d->stream, &op); ++headers; continue; }
      if (h == 0 && headers >= 3) {
        ogg_stream_packetout(&d->stream, &op);
        d->first = op;  // points into the stream's storage until the next packetout
        d->pending = true;
        data_seen = true;
        break;
      }
      return false;  // a damaged header
    }
  }
  if (!d->have_stream || headers < 3 || !d->setup) return false;
  const th_info& ti = d->info;
  if (ti.pixel_fmt == TH_PF_RSVD || ti.pic_width == 0 || ti.pic_height == 0 || ti.pic_width > kMaxSide ||
      ti.pic_height > kMaxSide || ti.pic_x + ti.pic_width > ti.frame_width || ti.pic_y + ti.pic_height > ti.frame_height)
    return false;
  d->dec = th_decode_alloc(&d->info, d->setup);
  if (!d->dec) return false;

  // The frame count: the last granule position of the Theora stream.
  {
    PageReader scan(image_);
    int64_t last = -1;
    while (scan.Next(&page))
      if (ogg_page_serialno(&page) == d->serial && ogg_page_granulepos(&page) >= 0) last = ogg_page_granulepos(&page);
    total_frames_ = last >= 0 ? th_granule_frame(d->dec, last) + 1 : 0;
    if (total_frames_ < 0) total_frames_ = 0;
  }
  width_ = static_cast<int>(ti.pic_width);
  height_ = static_cast<int>(ti.pic_height);
  frame_.assign(size_t(width_) * size_t(height_) * 4, 0);
  d_ = std::move(d);
  return true;
}

// The next packet of the Theora stream, or false at its end. The pending
// first data packet is only valid until the stream gives out another one,
// which happens here after it was used.
bool LayerMoviePlayer::Decoder::NextPacket(ogg_packet* op) {
  Decoder& d = *this;
  if (d.pending) {
    d.pending = false;
    *op = d.first;
    return true;
  }
  ogg_page page;
  for (;;) {
    int r = ogg_stream_packetout(&d.stream, op);
    if (r == 1) return true;
    if (r < 0) continue;  // a gap in the stream
    do {
      if (!d.pages.Next(&page)) return false;
    } while (ogg_page_serialno(&page) != d.serial);
    ogg_stream_pagein(&d.stream, &page);
  }
}

int LayerMoviePlayer::DecodeFrame(int64_t k) {
  if (!d_) return -1;
  if (k <= current_frame_) return 0;
  bool changed = false;
  ogg_packet op;
  while (current_frame_ < k && d_->NextPacket(&op)) {
    if (op.bytes > 0 && (op.packet[0] & 0x80)) continue;  // a stray header packet is no frame
    ogg_int64_t granule = 0;
    int r = th_decode_packetin(d_->dec, &op, &granule);
    if (r == 0) changed = true;  // TH_DUPFRAME repeats the picture; errors leave it
    ++current_frame_;
  }
  if (!changed) return 0;
  Convert();
  return 1;
}

void LayerMoviePlayer::Convert() {
  th_ycbcr_buffer yc;
  if (th_decode_ycbcr_out(d_->dec, yc) != 0) return;
  const th_info& ti = d_->info;
  const int hdec = !(ti.pixel_fmt & 1), vdec = !(ti.pixel_fmt & 2);
  const int px = static_cast<int>(ti.pic_x), py = static_cast<int>(ti.pic_y);
  for (int r = 0; r < height_; ++r) {
    const int ly = py + r, cy = ly >> vdec;
    const uint8_t* y = yc[0].data + ptrdiff_t(ly) * yc[0].stride + px;
    const uint8_t* u = yc[1].data + ptrdiff_t(cy) * yc[1].stride;
    const uint8_t* v = yc[2].data + ptrdiff_t(cy) * yc[2].stride;
    YuvToBgraRow(y, u, v, px, hdec, width_, false, frame_.data() + size_t(r) * size_t(width_) * 4);
  }
}

}  // namespace kavro::components
