#pragma once
// Face ids of a one-face tracker, from its tracked flag alone: the first
// track of a sequence is 0, and every track that starts after a frame that
// was not tracked gets the next number. A new sequence counts from 0 again.

namespace lqpy {

class TrackIds {
public:
    // The id of the face in a frame that was (or was not) tracked; -1 when not.
    int next(bool tracked)
    {
        if (!tracked)
            current_ = -1;
        else if (current_ < 0)
            current_ = issued_++;
        return current_;
    }
    void restart() { current_ = -1, issued_ = 0; }

private:
    int current_ = -1;
    int issued_ = 0;
};

} // namespace lqpy
