/*
 * Turns the counts and losses of a scan batch into text for the user. Free functions word the
 * single phrases, while BatchReport stores what it is told from begin() on: losses as number and
 * reason, the rest as finished text. Its two readers build their result anew from that state, so
 * they work during the batch as well as after it. An empty string marks a part that has nothing to
 * tell.
 */
#include "job/BatchReport.h"

namespace quillet {

namespace {

std::string pages(int count, const char* what) {
    return std::to_string(count) + (count == 1 ? " page " : " pages ") + what;
}

// The separator depends on the text so far, not on the position, so an empty first part would get
// none after it.
std::string joined(const std::vector<std::string>& parts, const char* between) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += between;
        }
        text += part;
    }
    return text;
}

} // namespace

std::string pageNotSavedText(int pageNumber, const std::string& reason) {
    return "Page " + std::to_string(pageNumber) + " was not saved: " + reason;
}

std::string batchSummaryText(const BatchSummary& summary) {
    std::string text;
    // With no previews the saved count is written even at zero; with previews alone it is left
    // out. Either way text is filled here, so the counts below can start with a comma: 2 written
    // and 1 shown give "2 pages saved, 1 shown".
    if (summary.pagesWritten > 0 || summary.previews == 0) {
        text = pages(summary.pagesWritten, "saved");
    }
    if (summary.previews > 0) {
        text += (text.empty() ? pages(summary.previews, "shown")
                              : ", " + std::to_string(summary.previews) + " shown");
    }
    if (summary.pagesNotSaved > 0) {
        text += ", " + std::to_string(summary.pagesNotSaved) + " not saved";
    }
    if (summary.pagesLeftOut > 0) {
        text += ", " + std::to_string(summary.pagesLeftOut) + " blank left out";
    }
    return text;
}

std::string folderFallbackText(const std::string& chosen, const std::string& reason,
                               const std::string& fallback) {
    return "Pages go to " + fallback + ": " + chosen + " cannot be written (" + reason + ")";
}

void BatchReport::begin() {
    summary_.clear();
    fallback_.clear();
    losses_.clear();
}

void BatchReport::folderFellBack(const std::string& note) {
    fallback_ = note;
}

void BatchReport::pageNotSaved(int pageNumber, const std::string& reason) {
    losses_.push_back({pageNumber, reason});
}

// Even a batch without pages gives some text, so a filled summary_ also tells line() that the
// batch is over.
void BatchReport::ended(const BatchSummary& summary) {
    summary_ = batchSummaryText(summary);
}

std::string BatchReport::line() const {
    std::vector<std::string> losses;
    for (const Loss& loss : losses_) {
        losses.push_back("page " + std::to_string(loss.pageNumber) + ": " + loss.reason);
    }
    std::string text = summary_;
    if (!losses.empty()) {
        text = (text.empty() ? std::string("Not saved") : text) + " \u2014 " + joined(losses, "; ");
    }
    if (!fallback_.empty()) {
        text = text.empty() ? fallback_ : text + "; " + fallback_;
    }
    return text;
}

std::string BatchReport::details() const {
    std::vector<std::string> parts;
    if (!summary_.empty()) {
        parts.push_back(summary_);
    }
    if (!fallback_.empty()) {
        parts.push_back(fallback_);
    }
    for (const Loss& loss : losses_) {
        parts.push_back(pageNotSavedText(loss.pageNumber, loss.reason));
    }
    return joined(parts, "\n");
}

} // namespace quillet
