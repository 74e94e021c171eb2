"""Signs one request with botocore on a fixed clock and prints the results as JSON.

Input (argv[1], JSON): method, url, headers (object), body, access_key, secret_key, region,
timestamp ("YYYYMMDDTHHMMSSZ"), expires (seconds, for the presigned URL).
Output: {"authorization": ..., "presigned_url": ...}.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    args = json.loads(sys.argv[1])
    fixed = datetime.datetime.strptime(args["timestamp"], "%Y%m%dT%H%M%SZ")
    creds = Credentials(args["access_key"], args["secret_key"])
    with mock.patch("botocore.auth.datetime") as fake:
        fake.datetime.utcnow.return_value = fixed
        fake.datetime.strptime = datetime.datetime.strptime

        req = AWSRequest(method=args["method"], url=args["url"], headers=dict(args["headers"]),
                         data=args["body"].encode())
        S3SigV4Auth(creds, "s3", args["region"]).add_auth(req)

        get = AWSRequest(method="GET", url=args["url"])
        S3SigV4QueryAuth(creds, "s3", args["region"], expires=args["expires"]).add_auth(get)

    print(json.dumps({"authorization": req.headers["Authorization"], "presigned_url": get.url}))


if __name__ == "__main__":
    main()
