#!/bin/sh
# Makes the certificates, CRLs, keys and signatures of the libattest tests in the directory given
# as the only argument, with the openssl command line. Nothing made here is kept after the tests.
set -eu
D=$1
mkdir -p "$D"
cd "$D"

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = CA_default
[ CA_default ]
dir = $ENV::CADIR
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
policy = policy_any
unique_subject = no
preserve = yes
email_in_dn = no
default_days = 3650
default_crl_days = 30
[ policy_any ]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
[ v3_ca ]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ v3_leaf ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_ext ]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.3.6.1.4.1.53170.7.1.1.1 = ASN1:UTF8String:Provider10
1.3.6.1.4.1.53170.7.1.1.2 = ASN1:UTF8String:4242
[ req ]
distinguished_name = req_dn
[ req_dn ]
CNF
export OPENSSL_CONF="$D/ca.cnf"
export CADIR=.

key() { # name type
    case $2 in
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$1.key" 2>/dev/null ;;
    rsa2048) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null ;;
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" ;;
    p224) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-224 -out "$1.key" ;;
    dsa) openssl genpkey -paramfile dsa.param -out "$1.key" ;;
    esac
}

cadir() {
    mkdir -p "ca/$1/newcerts"
    : > "ca/$1/index.txt"
    openssl rand -hex 8 > "ca/$1/serial"
    echo 01 > "ca/$1/crlnumber"
}

# anchor NAME TYPE SUBJECT
anchor() {
    key "$1" "$2"
    cadir "$1"
    openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
    CADIR="ca/$1" openssl ca -batch -notext -selfsign -keyfile "$1.key" -in "$1.csr" \
        -out "$1.pem" -startdate 20100101000000Z -enddate 20400101000000Z -extensions v3_ca \
        2>/dev/null
}

# issue NAME TYPE SUBJECT ISSUER START END [EXTENSIONS [MD]]
issue() {
    key "$1" "$2"
    openssl req -new -key "$1.key" -subj "$3" -out "$1.csr"
    CADIR="ca/$4" openssl ca -batch -notext -cert "$4.pem" -keyfile "$4.key" -in "$1.csr" \
        -out "$1.pem" -startdate "$5" -enddate "$6" -extensions "${7:-v3_leaf}" \
        -md "${8:-sha256}" 2>/dev/null
}

# crl CA OUT LASTUPDATE NEXTUPDATE
crl() {
    CADIR="ca/$1" openssl ca -gencrl -cert "$1.pem" -keyfile "$1.key" -out "$2" \
        -crl_lastupdate "$3" -crl_nextupdate "$4" 2>/dev/null
}

revoke() { # CA CERT
    CADIR="ca/$1" openssl ca -revoke "$2.pem" -cert "$1.pem" -keyfile "$1.key" 2>/dev/null
}

openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 \
    -pkeyopt dsa_paramgen_q_bits:160 -out dsa.param 2>/dev/null

# The nine anchors in their fixed order, and two more CAs.
anchor PackageCA rsa "/C=US/O=Corvane Networks/CN=PackageCA"
anchor EngineeringCA rsa "/C=US/O=Corvane Networks/CN=EngineeringCA"
anchor CorvaneRootCA rsa "/C=US/O=Corvane Networks/CN=CorvaneRootCA"
anchor PartnerCA rsa "/C=US/O=Partner Org/CN=PartnerCA"
anchor DeviceRootCA rsa "/C=US/O=Corvane Networks/CN=DeviceRootCA"
anchor ExtPackage2007CA rsa "/C=US/O=Corvane Networks/CN=ExtPackage2007CA"
anchor PackageEcCA ec "/C=US/O=Corvane Networks/CN=PackageEcCA"
anchor EngineeringEcCA ec "/C=US/O=Corvane Networks/CN=EngineeringEcCA"
anchor CorvaneRootEcCA ec "/C=US/O=Corvane Networks/CN=CorvaneRootEcCA"
# An organisation that writes "/O=Corvane Networks" inside its common name.
anchor ForgeCA rsa "/C=ZZ/CN=Evil\/O=Corvane Networks"

issue EngSubCA rsa "/C=US/O=Corvane Networks/CN=EngSubCA" EngineeringCA \
    20120101000000Z 20390101000000Z v3_ca
cadir EngSubCA

issue signer rsa "/C=US/O=Corvane Networks/OU=Builds/CN=Package Signer" PackageCA \
    20200101000000Z 20350101000000Z
issue engsigner rsa "/C=US/O=Corvane Networks/CN=Eng Signer" EngSubCA \
    20200101000000Z 20350101000000Z
issue revoked rsa "/C=US/O=Corvane Networks/CN=Revoked Signer" PackageCA \
    20200101000000Z 20350101000000Z
issue expired2017 rsa "/C=US/O=Corvane Networks/CN=Old Signer" PackageCA \
    20170101000000Z 20180101000000Z
issue expired2018 rsa "/C=US/O=Corvane Networks/CN=Late Signer" PackageCA \
    20180101000000Z 20190101000000Z
issue partnerold rsa "/C=US/O=Partner Org/CN=Partner Signer" PartnerCA \
    20170101000000Z 20180101000000Z
issue future rsa "/C=US/O=Partner Org/CN=Future Signer" PartnerCA \
    20380101000000Z 20390101000000Z
issue forged rsa "/O=Mallory/CN=Forged Signer" ForgeCA 20170101000000Z 20180101000000Z
issue ecsigner ec "/C=US/O=Corvane Networks/CN=EC Signer" PackageEcCA \
    20200101000000Z 20350101000000Z
issue dsasigner dsa "/C=US/O=Corvane Networks/CN=DSA Signer" PackageCA \
    20200101000000Z 20350101000000Z
issue extsigner rsa "/C=US/O=Corvane Networks/CN=Provider Signer" PackageCA \
    20200101000000Z 20350101000000Z v3_ext
issue rsa2048sha256 rsa2048 "/CN=RSA 2048 SHA-256" PackageCA 20200101000000Z 20350101000000Z
issue rsa1024sha1 rsa "/CN=RSA 1024 SHA-1" PackageCA 20200101000000Z 20350101000000Z v3_leaf sha1
issue p224sha256 p224 "/CN=P-224 SHA-256" PackageEcCA 20200101000000Z 20350101000000Z
issue p224sha1 p224 "/CN=P-224 SHA-1" PackageEcCA 20200101000000Z 20350101000000Z v3_leaf sha1
issue stranger rsa "/CN=Stranger" ForgeCA 20200101000000Z 20350101000000Z
cat engsigner.pem EngSubCA.pem > engsigner-chain.pem

# CRLs: built-in and old (from before the revocation), current, expired, not yet valid, foreign.
crl PackageCA PackageCA-crl-old.pem 20170101000000Z 20400101000000Z
crl PackageCA PackageCA-crl-builtin.pem 20170601000000Z 20400101000000Z
revoke PackageCA revoked
crl PackageCA PackageCA-crl.pem 20240101000000Z 20400101000000Z
crl PackageCA PackageCA-crl-expired.pem 20190101000000Z 20200101000000Z
crl PackageCA PackageCA-crl-future.pem 20390101000000Z 20400101000000Z
crl EngineeringCA PackageCA-crl-foreign.pem 20240101000000Z 20400101000000Z
for ca in EngineeringCA EngSubCA CorvaneRootCA PartnerCA DeviceRootCA ExtPackage2007CA \
    PackageEcCA EngineeringEcCA CorvaneRootEcCA ForgeCA; do
    crl $ca $ca-crl.pem 20240101000000Z 20400101000000Z
done
crl EngineeringCA EngineeringCA-crl-older.pem 20230101000000Z 20400101000000Z
crl ExtPackage2007CA ExtPackage2007CA-crl-builtin.pem 20170601000000Z 20400101000000Z

# Hashed trust directories: with current CRLs, without CRLs, with an expired or a future
# PackageCA CRL.
ANCHORS="PackageCA EngineeringCA CorvaneRootCA PartnerCA DeviceRootCA ExtPackage2007CA PackageEcCA EngineeringEcCA CorvaneRootEcCA ForgeCA"
for store in current nocrl expiredcrl futurecrl; do
    mkdir -p "store-$store"
    for ca in $ANCHORS; do cp "$ca.pem" "store-$store/"; done
done
# ForgeCA is trusted only by the current store.
rm store-nocrl/ForgeCA.pem store-expiredcrl/ForgeCA.pem store-futurecrl/ForgeCA.pem
for ca in $ANCHORS EngSubCA; do cp "$ca-crl.pem" store-current/; done
cp PackageCA-crl-expired.pem store-expiredcrl/
cp PackageCA-crl-future.pem store-futurecrl/
for store in current nocrl expiredcrl futurecrl; do openssl rehash "store-$store" 2>/dev/null; done
# One trust directory per anchor set for openssl verify's -CApath.
cat PackageCA-crl.pem EngineeringCA-crl.pem EngSubCA-crl.pem PartnerCA-crl.pem ForgeCA-crl.pem \
    > all-crls.pem

# CRL directories for the built-in store: current, old, foreign; two with equal times.
mkdir -p crl-current crl-old crl-foreign crl-a crl-b crl-c
cp PackageCA-crl.pem crl-current/PackageCA-crl.pem
cp PackageCA-crl-old.pem crl-old/PackageCA-crl.pem
cp PackageCA-crl-foreign.pem crl-foreign/PackageCA-crl.pem
cp EngineeringCA-crl.pem crl-a/EngineeringCA-crl.pem
CADIR=ca/EngineeringCA openssl ca -gencrl -cert EngineeringCA.pem -keyfile EngineeringCA.key \
    -out crl-b/EngineeringCA-crl.pem -crl_lastupdate 20240101000000Z \
    -crl_nextupdate 20390101000000Z 2>/dev/null
cp EngineeringCA-crl-older.pem crl-c/EngineeringCA-crl.pem
echo "not a crl" > crl-c/PackageCA-crl.pem

# The anchors' self-check value: SHA-1 over the base64 lines of three anchors.
for ca in CorvaneRootCA EngineeringCA DeviceRootCA; do
    sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' "$ca.pem" | grep -v -- '---$'
done | tr -d '\n' | openssl sha1 -r | cut -c1-40 > selfcheck.txt

# Data and signatures.
pem_sig() { # DER-IN PEM-OUT
    { echo "-----BEGIN SIGNATURE-----"; openssl base64 -in "$1"; echo "-----END SIGNATURE-----"; } > "$2"
}
hex_text() { # DATA OUT: the SHA-256 of the data as lower-case hex and a newline
    openssl dgst -sha256 -r "$1" | cut -c1-64 > "$2"
}
mkdir -p sigs
head -c 5000 /dev/urandom > sigs/pkg.tgz
hex_text sigs/pkg.tgz sigs/pkg.tgz.hex
openssl dgst -sha256 -sign signer.key -out sigs/pkg.tgz.raw sigs/pkg.tgz.hex
pem_sig sigs/pkg.tgz.raw sigs/pkg.tgz.sig
cp signer.pem sigs/pkg.tgz.certs
cp sigs/pkg.tgz sigs/tampered.tgz
printf 'x' >> sigs/tampered.tgz
cp sigs/pkg.tgz.sig sigs/tampered.tgz.sig
cp sigs/pkg.tgz.raw sigs/tampered.tgz.raw
hex_text sigs/tampered.tgz sigs/tampered.tgz.hex
head -c 3000 /dev/urandom > sigs/legacy.bin
openssl dgst -sha1 -sign signer.key -out sigs/legacy.bin.raw sigs/legacy.bin
pem_sig sigs/legacy.bin.raw sigs/legacy.bin.sig
head -c 2000 /dev/urandom > sigs/ec.tgz
hex_text sigs/ec.tgz sigs/ec.tgz.hex
openssl dgst -sha256 -sign ecsigner.key -out sigs/ec.tgz.raw sigs/ec.tgz.hex
pem_sig sigs/ec.tgz.raw sigs/ec.tgz.esig
head -c 1500 /dev/urandom > sigs/dsa.bin
openssl dgst -sha1 -sign dsasigner.key -out sigs/dsa.bin.der sigs/dsa.bin
# The signature made by the revoked signer.
openssl dgst -sha256 -sign revoked.key -out sigs/rev.tgz.raw sigs/pkg.tgz.hex
cp sigs/pkg.tgz sigs/rev.tgz
pem_sig sigs/rev.tgz.raw sigs/rev.tgz.sig
for k in signer ecsigner dsasigner; do openssl pkey -in $k.key -pubout -out $k.pub; done
echo ok > done
