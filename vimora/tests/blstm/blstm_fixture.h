// Fixtures of the bidirectional-layer tests: seeded weights of both directions, the layers' XML
// and binary texts, and double-precision references of the joined directions and of the
// latency-controlled block rules.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

#include "blstm/blstm_records.h"
#include "lstm/lstm_fixture.h"
#include "vimora/framescore/nnlayer/blstm.h"
#include "vimora/framescore/nnlayer/lcblstm.h"

namespace vimora_test {

using vimora::impl_host::BLSTMLayer;
using vimora::impl_host::LCBLSTMLayer;

// A layer element: `attributes` is text put after type and id (` output_format="sum"`).
inline std::string element_xml(const std::string& type, const std::string& attributes,
                               const std::vector<std::pair<std::string, Eigen::MatrixXf>>& children) {
    // The attribute text is appended directly after the id, so it has to bring its own leading
    // space.
    std::string xml = "<layer type=\"" + type + "\" id=\"rnn\"" + attributes + ">";
    for (const auto& [name, value] : children)
        xml += "<" + name + ">" + matrix_text(value) + "</" + name + ">";
    return xml + "</layer>";
}

inline std::string blstm_xml(const BlstmWeights& w, const std::string& attributes = "") {
    return element_xml("BLSTM", attributes, blstm_children(w));
}
// `more` follows the two block sizes and can carry store_buffer or output_format. The children are
// the same as for the plain layer, so one set of weights serves both.
inline std::string lcblstm_xml(const BlstmWeights& w, int C, int F, const std::string& more = "") {
    return element_xml("LCBLSTM",
                       " chunk_size=\"" + std::to_string(C) + "\" future_chunk_size=\"" +
                           std::to_string(F) + "\"" + more,
                       blstm_children(w));
}

template <class Layer>
Layer loaded(const std::string& xml_text) {
    Layer layer("rnn");
    // The temporary Xml lives to the end of the full expression, hence through the whole of
    // load_xml.
    layer.load_xml(Xml(xml_text).element());
    return layer;
}

// ---- Double references -------------------------------------------------------------------------

inline Eigen::MatrixXd forward_ref(const LstmWeights& w, const Eigen::MatrixXd& X,
                                   Eigen::VectorXd& h, Eigen::VectorXd& c) {
    // h and c are both input and output: the run starts from them and leaves the state after the
    // last frame in them.
    return reference_run(w, true, X, h, c);
}
// Last frame first, the result put back in frame order.
inline Eigen::MatrixXd backward_ref(const LstmWeights& w, const Eigen::MatrixXd& X,
                                    Eigen::VectorXd& h, Eigen::VectorXd& c) {
    // Since the frames run last to first, h and c end as the state after the first frame. Both
    // reversals are stored in plain matrices, so no expression outlives what it refers to.
    const Eigen::MatrixXd reversed = X.rowwise().reverse();
    return reference_run(w, true, reversed, h, c).rowwise().reverse();
}

// The block rules of the latency-controlled layer, frame by frame in double precision, with
// the stream frame number of every column.
class LcReference {
public:
    // The weights are held by reference and must outlive this object. The buffer starts with D
    // rows and no columns, because chunk() reads its row count when it joins held and new frames.
    LcReference(const BlstmWeights& w, int C, int F, bool store, bool sum)
        : w_(w), C_(C), F_(F), store_(store), sum_(sum) {
        const Eigen::Index N = w.forward.cells();
        fh_ = fc_ = bh_ = bc_ = Eigen::VectorXd::Zero(N);
        buffer_.resize(w.forward.inputs(), 0);
    }

    // One call of frames numbered from `first`; `ids` receives each column's frame number.
    Eigen::MatrixXd call(const Eigen::MatrixXd& X, int first, std::vector<int>& ids) {
        std::vector<int> in_ids(X.cols());
        for (Eigen::Index t = 0; t < X.cols(); ++t) in_ids[t] = first + static_cast<int>(t);
        ids.clear();
        // A call of at most C + F frames is one chunk, and what it leaves in the buffer waits for
        // the next call. A longer call is split, and its buffer is emptied before it returns.
        if (X.cols() <= C_ + F_) return chunk(X, in_ids, ids);
        std::vector<Eigen::MatrixXd> parts;
        for (Eigen::Index pos = 0; pos < X.cols();) {
            // While frames are held, C new ones complete a window of C + F. With C = 4, F = 2,
            // storing on and 10 frames, the first piece takes 6 frames, the second takes 4, and
            // frames 8 and 9 are still held when the loop ends.
            const Eigen::Index len = std::min<Eigen::Index>(
                X.cols() - pos, store_ && buffer_.cols() > 0 ? C_ : C_ + F_);
            parts.push_back(chunk(X.middleCols(pos, len),
                                  std::vector<int>(in_ids.begin() + pos, in_ids.begin() + pos + len),
                                  ids));
            pos += len;
        }
        if (buffer_.cols() > 0) {
            // The held frames are copied out and the buffer cleared before they run as a last
            // part. The forward state stands just before them, since the window that stored them
            // advanced it over its first C frames only.
            const Eigen::MatrixXd held = buffer_;
            const std::vector<int> held_ids = buffer_ids_;
            buffer_.resize(buffer_.rows(), 0);
            buffer_ids_.clear();
            parts.push_back(unsplit(held));
            ids.insert(ids.end(), held_ids.begin(), held_ids.end());
            bh_.setZero();
            bc_.setZero();
        }
        Eigen::Index columns = 0;
        for (const auto& p : parts) columns += p.cols();
        // Reached only with more than C + F frames, so there is at least one part to take the row
        // count from.
        Eigen::MatrixXd Y(parts.front().rows(), columns);
        Eigen::Index at = 0;
        for (const auto& p : parts) {
            Y.middleCols(at, p.cols()) = p;
            at += p.cols();
        }
        return Y;
    }

    Eigen::Index held() const { return buffer_.cols(); }

private:
    Eigen::MatrixXd chunk(const Eigen::MatrixXd& in, const std::vector<int>& in_ids,
                          std::vector<int>& ids) {
        Eigen::MatrixXd W = in;
        std::vector<int> w_ids = in_ids;
        // The held frames go in front of the new ones, and their numbers with them, so w_ids keeps
        // matching the columns of W.
        if (store_ && buffer_.cols() > 0) {
            W.resize(buffer_.rows(), buffer_.cols() + in.cols());
            W.leftCols(buffer_.cols()) = buffer_;
            W.rightCols(in.cols()) = in;
            w_ids = buffer_ids_;
            w_ids.insert(w_ids.end(), in_ids.begin(), in_ids.end());
        }
        Eigen::MatrixXd Y;
        // Only a window of exactly C + F columns is split into current and future frames; a
        // shorter one is run to its end as a whole.
        if (W.cols() == C_ + F_) {
            const Eigen::MatrixXd Fc = forward_ref(w_.forward, W.leftCols(C_), fh_, fc_);
            // The future frames run on copies of h and c. They will come again at the start of the
            // next window when storing is on, so fh_ and fc_ must stay at the state after column
            // C.
            Eigen::VectorXd h = fh_, c = fc_;
            const Eigen::MatrixXd Ff = forward_ref(w_.forward, W.rightCols(F_), h, c);
            Eigen::MatrixXd Fw(Fc.rows(), W.cols());
            Fw.leftCols(C_) = Fc;
            Fw.rightCols(F_) = Ff;
            Y = join(Fw, backward_ref(w_.backward, W, bh_, bc_));
            if (store_) {
                // The last F frames are kept with their numbers. Their output is already part of
                // Y, so they appear again in the next part.
                buffer_ = W.rightCols(F_);
                buffer_ids_.assign(w_ids.end() - F_, w_ids.end());
            }
        } else {
            Y = unsplit(W);
            if (store_) {
                buffer_.resize(buffer_.rows(), 0);
                buffer_ids_.clear();
            }
        }
        // The backward state is cleared after each window, so the next one starts its backward run
        // from zeros.
        bh_.setZero();
        bc_.setZero();
        // Held frames are listed again: the 10 frames of the example above give the numbers 0 to
        // 5, 4 to 9, then 8 and 9, which is 14 columns.
        ids.insert(ids.end(), w_ids.begin(), w_ids.end());
        return Y;
    }
    // Here the forward state moves on over every column of W, since none of them is kept for
    // later.
    Eigen::MatrixXd unsplit(const Eigen::MatrixXd& W) {
        const Eigen::MatrixXd Fw = forward_ref(w_.forward, W, fh_, fc_);
        return join(Fw, backward_ref(w_.backward, W, bh_, bc_));
    }
    Eigen::MatrixXd join(const Eigen::MatrixXd& Fw, const Eigen::MatrixXd& Bk) const {
        // The sum form passes the added directions through tanh and keeps N rows. The other form
        // stacks forward above backward and has 2N.
        if (sum_) return (Fw + Bk).array().tanh().matrix();
        Eigen::MatrixXd Y(Fw.rows() + Bk.rows(), Fw.cols());
        Y.topRows(Fw.rows()) = Fw;
        Y.bottomRows(Bk.rows()) = Bk;
        return Y;
    }

    const BlstmWeights& w_;
    int C_, F_;
    bool store_, sum_;
    Eigen::VectorXd fh_, fc_, bh_, bc_;
    Eigen::MatrixXd buffer_;
    // Holds one frame number for each column of buffer_; the two are changed together.
    std::vector<int> buffer_ids_;
};

}  // namespace vimora_test
