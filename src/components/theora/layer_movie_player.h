// The layer movie decoder: an Ogg Theora file image decoded frame by frame
// into a BGRA frame buffer, upright (rows top to bottom).
//
// Frames are counted as the container counts them: frame k is the picture
// of the k-th Theora data packet (a repeated picture is a frame too), and
// DecodeFrame(k) answers 1 only when a new picture is in the buffer. Frames
// passed over on the way to k are decoded but not converted. The total is
// read from the last granule position of the Theora stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavro::components {

class LayerMoviePlayer {
 public:
  LayerMoviePlayer();
  ~LayerMoviePlayer();
  LayerMoviePlayer(const LayerMoviePlayer&) = delete;
  LayerMoviePlayer& operator=(const LayerMoviePlayer&) = delete;

  // Takes the file image (kept until the player goes). False when it holds
  // no decodable Theora stream; the player is then empty.
  bool Load(std::vector<uint8_t> image);
  // Decodes up to frame k (frames before the current one are not revisited).
  // 1: a new picture is in the frame buffer; 0: the picture is unchanged
  // (k not after the current frame, repeated pictures only, or the end of
  // the stream); -1: not loaded or a damaged packet.
  int DecodeFrame(int64_t k);
  int64_t TotalFrames() const { return total_frames_; }
  int64_t CurrentFrame() const { return current_frame_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // width x height pixels, stride width * 4.
  const uint8_t* Frame() const { return frame_.data(); }

 private:
  struct Decoder;
  void Convert();

  std::vector<uint8_t> image_;
  size_t fed_ = 0;
  std::unique_ptr<Decoder> d_;
  int64_t total_frames_ = 0;
  int64_t current_frame_ = -1;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> frame_;
};

}  // namespace kavro::components
