// How the echo canceller's peer measurements set up the two packaged peers.
#pragma once

#include <memory>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace peer_setup {

// WebRTC audio processing with its echo canceller on: extended filter, delay-agnostic.
inline std::unique_ptr<webrtc::AudioProcessing> webrtcEchoCanceller() {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->echo_cancellation()->Enable(true);
  return apm;
}

}  // namespace peer_setup
