"""storage-lab against the reference S3 client library: one phase per run.

usage: boto3_check.py ENDPOINT CA_FILE ACCESS_KEY SECRET_KEY_FILE PHASE
  upload   create, a pre-signed UploadPart of part 1, a signed UploadPart of part 2, list,
           complete, get: the object must equal the parts' bytes; a pre-signed address with a
           changed signature, and a request signed with a wrong key, are refused with 403
  presign  creates an upload and prints a pre-signed UploadPart address valid for 60 s
  expired  PUTs to the address given after PHASE (the lab's clock has moved on since): 403
Prints "ok" on success; fails with a message otherwise.
"""
import hashlib
import sys
import urllib.parse
import urllib.request
import ssl

import boto3
import botocore.config
import botocore.exceptions


def client(endpoint, ca, key, secret):
    return boto3.client(
        "s3", endpoint_url=endpoint, aws_access_key_id=key, aws_secret_access_key=secret,
        region_name="us-east-1", verify=ca,
        config=botocore.config.Config(signature_version="s3v4", s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}))


def put(url, body, ca):
    ctx = ssl.create_default_context(cafile=ca)
    req = urllib.request.Request(url, data=body, method="PUT")
    try:
        with urllib.request.urlopen(req, context=ctx) as r:
            return r.status, r.headers.get("ETag")
    except urllib.error.HTTPError as e:
        return e.code, None


def expect(cond, what):
    if not cond:
        sys.exit("failed: " + what)


def main():
    endpoint, ca, key, secret_file, phase = sys.argv[1:6]
    secret = open(secret_file).read().strip()
    s3 = client(endpoint, ca, key, secret)
    bucket, name = "team-recordings", "rec/one file.webm"
    if phase == "upload":
        one = bytes(range(256)) * (5 * 1024 * 1024 // 256)  # 5 MiB
        two = b"the last part" * 1000
        upload = s3.create_multipart_upload(Bucket=bucket, Key=name)["UploadId"]
        url = s3.generate_presigned_url("upload_part", Params={
            "Bucket": bucket, "Key": name, "UploadId": upload, "PartNumber": 1}, ExpiresIn=600)
        status, etag1 = put(url, one, ca)
        expect(status == 200, "pre-signed part 1 answered %s" % status)
        expect(etag1 == '"%s"' % hashlib.md5(one).hexdigest(), "ETag of part 1: %r" % etag1)
        etag2 = s3.upload_part(Bucket=bucket, Key=name, UploadId=upload, PartNumber=2, Body=two)["ETag"]
        expect(etag2 == '"%s"' % hashlib.md5(two).hexdigest(), "ETag of part 2: %r" % etag2)
        listed = s3.list_parts(Bucket=bucket, Key=name, UploadId=upload)["Parts"]
        expect([(p["PartNumber"], p["ETag"], p["Size"]) for p in listed] ==
               [(1, etag1, len(one)), (2, etag2, len(two))], "listed parts: %r" % listed)
        # A changed signature and a wrong key are refused.
        parts = urllib.parse.urlsplit(url)
        query = urllib.parse.parse_qsl(parts.query)
        query = [(k, ("0" if v[0] != "0" else "1") + v[1:]) if k == "X-Amz-Signature" else (k, v) for k, v in query]
        forged = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))
        status, _ = put(forged, one, ca)
        expect(status == 403, "changed signature answered %s" % status)
        try:
            client(endpoint, ca, key, secret + "x").list_parts(Bucket=bucket, Key=name, UploadId=upload)
            expect(False, "a wrong key was let in")
        except botocore.exceptions.ClientError as e:
            expect(e.response["ResponseMetadata"]["HTTPStatusCode"] == 403, "wrong key: %r" % e.response)
        s3.complete_multipart_upload(Bucket=bucket, Key=name, UploadId=upload, MultipartUpload={
            "Parts": [{"PartNumber": 1, "ETag": etag1}, {"PartNumber": 2, "ETag": etag2}]})
        got = s3.get_object(Bucket=bucket, Key=name)["Body"].read()
        expect(got == one + two, "object differs (%d bytes)" % len(got))
    elif phase == "presign":
        upload = s3.create_multipart_upload(Bucket=bucket, Key=name)["UploadId"]
        print(s3.generate_presigned_url("upload_part", Params={
            "Bucket": bucket, "Key": name, "UploadId": upload, "PartNumber": 1}, ExpiresIn=60))
        return
    elif phase == "expired":
        status, _ = put(sys.argv[6], b"late", ca)
        expect(status == 403, "expired address answered %s" % status)
    else:
        sys.exit("unknown phase " + phase)
    print("ok")


main()
