/*
 * Compiles a ranking, as JSON text, into the binary and hands out a view of it, so a ranking is at
 * hand with no file to read. Nothing here parses the text: a missing comma or a broken member
 * still compiles and shows up only when a reader decodes it. Each family carries a lower-case
 * "match" text in which a hyphen of "name" is written as a space. A price holds an input and an
 * output number under "low", but one family has no "price" at all, so a reader has to accept its
 * absence.
 */
#include "gateway/config/coding_ranking.h"

namespace vastolin::gateway {

namespace {

// The ranking built into the executable. An installed signed ranking takes
// over only with a higher version. The "rank" numbers and the "omitted" list
// are for people reading the file; no reader uses them.
constexpr std::string_view kEmbeddedCodingRanking = R"json({
  "version": 2,
  "effective_date": "2026-11-12",
  "price_cap_multiple": 10,
  "families": [
    {
      "rank": 1,
      "name": "DeepSeek V4.1 Flash",
      "match": "deepseek v4.1 flash",
      "price": {
        "low": {
          "input": 0.15,
          "output": 0.6
        }
      }
    },
    {
      "rank": 2,
      "name": "Grok 4.7",
      "match": "grok 4.7",
      "price": {
        "low": {
          "input": 2.0,
          "output": 6.0
        }
      }
    },
    {
      "rank": 3,
      "name": "Claude Sonnet 5.5",
      "match": "claude sonnet 5.5",
      "price": {
        "low": {
          "input": 2.0,
          "output": 10.0
        }
      }
    },
    {
      "rank": 4,
      "name": "GPT-6.1 Sol",
      "match": "gpt 6.1 sol",
      "price": {
        "low": {
          "input": 2.0,
          "output": 10.0
        }
      }
    },
    {
      "rank": 5,
      "name": "Kimi K3",
      "match": "kimi k3"
    },
    {
      "rank": 6,
      "name": "Claude Opus 5.5",
      "match": "claude opus 5.5",
      "price": {
        "low": {
          "input": 4.0,
          "output": 20.0
        }
      }
    },
    {
      "rank": 7,
      "name": "Claude Opus 5",
      "match": "claude opus 5",
      "price": {
        "low": {
          "input": 5.0,
          "output": 25.0
        }
      }
    },
    {
      "rank": 8,
      "name": "GLM-5.3",
      "match": "glm 5.3",
      "price": {
        "low": {
          "input": 1.4,
          "output": 4.4
        }
      }
    },
    {
      "rank": 9,
      "name": "Qwen3.7 Max",
      "match": "qwen3.7 max",
      "price": {
        "low": {
          "input": 2.5,
          "output": 7.5
        }
      }
    },
    {
      "rank": 10,
      "name": "MiniMax M3",
      "match": "minimax m3",
      "price": {
        "low": {
          "input": 0.3,
          "output": 1.2
        }
      }
    },
    {
      "rank": 11,
      "name": "Claude Fable 5.1",
      "match": "claude fable 5.1",
      "price": {
        "low": {
          "input": 10.0,
          "output": 50.0
        }
      }
    },
    {
      "rank": 12,
      "name": "GPT-6 Astra",
      "match": "gpt 6 astra",
      "price": {
        "low": {
          "input": 10.0,
          "output": 50.0
        }
      }
    },
    {
      "rank": 13,
      "name": "Gemini 4 Argon",
      "match": "gemini 4 argon",
      "price": {
        "low": {
          "input": 2.0,
          "output": 10.0
        }
      }
    }
  ],
  "omitted": []
}
)json";

}  // namespace

// The view points at a string literal, which lives as long as the process, so a caller may keep it
// without copying and may call from any thread. Its length is fixed at compile time and nothing is
// allocated. The text ends with a newline after the closing brace.
std::string_view embeddedCodingRanking() { return kEmbeddedCodingRanking; }

}  // namespace vastolin::gateway
