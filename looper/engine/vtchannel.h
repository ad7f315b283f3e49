// vtchannel: one deck, bound to a playback system and its master group.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "looper/engine/vtplugin.h"
#include "looper/platform/audioservice.h"

class vtchannel {
 public:
  vtchannel(vtaudio::System* system, vtaudio::ChannelGroup* group);
  virtual ~vtchannel();

  // Builds the pitch bend table "speed": 0.15 × cos(k × 11.25°) for k = 0 to 6, then 0.
  void buildSpeedTable();
  // Value `index` of the bend table; its last value (0) from index 8 on.
  float getSine(int index) const;

  // The audio thread's step: while playing, update the system (sync callbacks arrive
  // inside) and apply the pitch.
  void update();
  // Sets the group's pitch from the speed and the running bend.
  void process();

  bool isPlaying() const { return playing != 0; }

  std::map<std::string, std::vector<float>> tables;
  std::atomic<std::uint8_t> playing{0};
  std::map<std::string, vtplugin> plugins;
  vtaudio::System* system;
  vtaudio::Channel channel;
  vtaudio::Channel fxChannel;
  vtaudio::ChannelGroup* group;
  std::atomic<float> speed{-0.1f};
  float lastSpeed = 0.0f;
  bool lastSpeedSet = false;  // no speed applied yet
  std::atomic<int> bendStep{0};
  std::atomic<std::uint8_t> bendUp{0};
};
