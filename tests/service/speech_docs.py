"""A recognition document and a summary with the bytes the service must make of them, and a
helper that stores them for a record of the development peer's catalog."""

import json

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from stack import ALICE, BUCKET, ORG, STORE_ID, add_record, record_id

DOMAIN = "d0000000-0000-4000-8000-0000000000bb"
KEY_HEX = "00112233445566778899aabbccddeeff"
IV_HEX = "0f0e0d0c0b0a09080706050403020100"

# A recognition document: a cue with a line break, one with <>&, speakers and emotion labels.
DOC = {"data": [
    {"dttm_start": "00:00:01", "dttm_end": "00:00:04", "text": "Hello\nworld",
     "speakers": [{"id": ALICE, "name": "Alice", "avatar_http_path": "a.png", "initials": "A",
                   "organization_id": ORG, "domain_id": DOMAIN}],
     "emotion_id": "joy"},
    {"dttm_start": "00:01:05", "dttm_end": "01:02:03", "text": "a <b> & c", "emotion_id": ""},
    {"DTTM_START": "1:2:3:4", "dttm_end": "00:00:07.5", "text": "", "emotion_id": "calm"},
]}

VTT = ("WEBVTT\n"
       "\n00:00:01.000 --> 00:00:04.000\nHello\nworld\t\n"
       "\n00:01:05.000 --> 01:02:03.000\na <b> & c\t\n"
       "\n1:2:3:4.000 --> 00:00:07.5.000\n\t\n")
SPEAKER = ('{"id":"%s","name":"Alice","avatar_http_path":"a.png","initials":"A",'
           '"organization_id":"%s","domain_id":"%s"}' % (ALICE, ORG, DOMAIN))
JSON_LABELS = ('[{"startTime":1,"endTime":4,"text":"Hello\\nworld","speakers":[' + SPEAKER +
               '],"emotion_id":"joy"},'
               '{"startTime":65,"endTime":3723,"text":"a \\u003cb\\u003e \\u0026 c"},'
               '{"startTime":3723,"endTime":0,"text":"","emotion_id":"calm"}]')
JSON_PLAIN = JSON_LABELS.replace(',"emotion_id":"joy"', "").replace(',"emotion_id":"calm"', "")
SUMMARY = b'{"title":"Weekly sync","points":["a","b"]}'


def encrypt(data):
    enc = Cipher(algorithms.AES(bytes.fromhex(KEY_HEX)), modes.OFB(bytes.fromhex(IV_HEX))).encryptor()
    return enc.update(data) + enc.finalize()


def s2t_record(peer, s3, sample, name, doc=DOC, summary=SUMMARY, **over):
    """A record with a recognition document and a summary in the store; returns its ID and keys."""
    rid = record_id(name)
    subs_key = f"records/{rid}/asr/speech_to_text.json"
    sum_key = f"records/{rid}/summary/summary.json"
    if doc is not None:
        s3.put(BUCKET, subs_key, doc if isinstance(doc, bytes) else json.dumps(doc).encode())
    if summary is not None:
        s3.put(BUCKET, sum_key, summary)
    # The HLS output is the sample record's, as for every record of the catalog.
    file_data = {"s3_id": STORE_ID, "path": f"records/{sample.record_id}/hls", "hls_status": "done",
                 "360": {"status": "done"}, "720": {"status": "done"},
                 "subtitles_json": subs_key, "summary": sum_key}
    add_record(peer, sample, name, file_data=file_data, source_enc_key=KEY_HEX,
               source_enc_iv=IV_HEX, **over)
    return rid, subs_key, sum_key
