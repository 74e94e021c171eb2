#pragma once
// The one adapter from an operation's outcome (outcome.h) to HTTP: statuses, the error bodies in
// the request's language (api::ErrorService), Cache-Control, validators, Content-Range, ranges,
// HEAD and the paced write. Operations decide; these functions only write.

#include "http/exchange.h"
#include "media/frame.h"
#include "media/outcome.h"
#include "util/result.h"

namespace md::media {

// Writes `outcome` as the answer to the request (taking its parts over before it returns). Each
// answer notes its failure in `rq` for the closing step: a refusal its own (or its text), a paced
// write or a redirect a write that failed.
Task<Status> Answer(const Frame& frame, http::Exchange& ex, RequestInfo& rq, Outcome&& outcome);
// The same for an operation that may fail: its error answers nothing and is the request's status.
Task<Status> Answer(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                    Result<Outcome>&& outcome);

// The error answer: {"code", "message"} (or the validation body) with the refusal's status.
Task<Status> AnswerRefusal(const Frame& frame, http::Exchange& ex, RequestInfo& rq,
                           Refusal refusal);

// The paced answer of a file. A file read from a store object also carries its validators and
// "Accept-Ranges" and answers the read as the store did: 206 with "Content-Range" (and always its
// length), 304 without a body, 416 with "Content-Range: bytes */size"; a HEAD gets the same status
// and headers without a body. Content in memory is answered whole with 200. A body still in the
// store is passed on as it is read; when the store fails after the header went out, the error is
// returned so that the connection is closed without a clean end (a player must not take a
// cut-off body for a whole one), and before it the failure is answered as a failed fetch.
Task<Status> AnswerStream(const Frame& frame, http::Exchange& ex, RequestInfo& rq, Stream stream);

}  // namespace md::media
